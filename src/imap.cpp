#include "imap.hpp"

namespace quillery::imap {

Pool::Pool() = default;
Pool::~Pool() = default;
ImapConnection::~ImapConnection() = default;

}  // namespace quillery::imap

namespace quillery {
std::shared_ptr<imap::Pool> make_pool() { return std::make_shared<imap::Pool>(); }
}  // namespace quillery
