# The desktop shell (GTK 3 + WebKitGTK 4.1), the page's embedded assets and the
# executable `quillery`.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

# Build-time tool that compresses ui/* into the generated asset table.
add_executable(quillery_embed_assets ${CMAKE_SOURCE_DIR}/src/shell/gen/embed_assets.cpp)
target_compile_options(quillery_embed_assets PRIVATE ${QUILLERY_WARNINGS})
target_link_libraries(quillery_embed_assets PRIVATE PkgConfig::BROTLIENC)

set(QUILLERY_UI_FILES index.html style.css app.js logo.svg)
set(QUILLERY_ASSET_ARGS)
set(QUILLERY_ASSET_DEPS)
foreach(f ${QUILLERY_UI_FILES})
  list(APPEND QUILLERY_ASSET_ARGS "/${f}=${CMAKE_SOURCE_DIR}/ui/${f}")
  list(APPEND QUILLERY_ASSET_DEPS ${CMAKE_SOURCE_DIR}/ui/${f})
endforeach()
set(QUILLERY_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${QUILLERY_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND quillery_embed_assets ${QUILLERY_ASSETS_CPP} ${QUILLERY_ASSET_ARGS}
  DEPENDS quillery_embed_assets ${QUILLERY_ASSET_DEPS}
  COMMENT "Compressing ui/ into the embedded asset table"
  VERBATIM)

# The shell's code, shared by the executable and its tests. Only src/shell/*.cpp:
# the generator in src/shell/gen/ is a separate program.
file(GLOB QUILLERY_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(quillery_shell STATIC ${QUILLERY_SHELL_SOURCES} ${QUILLERY_ASSETS_CPP})
target_include_directories(quillery_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quillery_shell PRIVATE ${QUILLERY_WARNINGS})
target_link_libraries(quillery_shell PUBLIC quillery_lib PkgConfig::WEBKIT PkgConfig::BROTLIDEC)

add_executable(quillery ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_compile_options(quillery PRIVATE ${QUILLERY_WARNINGS})
target_link_libraries(quillery PRIVATE quillery_shell)
