# The POP3 client and its local state, part of the backend library.
target_sources(quillery_lib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
