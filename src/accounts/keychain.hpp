// Saved passwords in the Secret Service (libsecret). One item per (service, account)
// pair in the default collection. The calls are synchronous D-Bus round trips: run
// them off the main thread and off the async workers (see run_blocking).
//
// Errors are the bare store messages; callers add their own context:
//   "No matching entry found in secure storage"          no such item
//   "Couldn't access platform secure storage: {}"         no session bus / no Secret Service
//   "Platform secure storage failure: {}"                 anything else the service reports
//   "Attribute '{}' is longer than platform limit of {} chars"   a limit below, checked first
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillery {

inline constexpr std::string_view kKeychainService = "Quillery";
// Entries of an older installation, moved to kKeychainService when first read.
inline constexpr std::string_view kLegacyKeychainService = "Hollin Mail";

// Limits kept from the Windows credential store, so that an entry saved here could be
// saved there too: the account as user name, "{account}.{service}" as target name, and
// the password as UTF-16.
inline constexpr size_t kKeychainMaxUser = 513;             // bytes
inline constexpr size_t kKeychainMaxTarget = 32767;         // bytes
inline constexpr size_t kKeychainMaxPasswordUtf16 = 1280;   // code units (2,560 bytes)

// Number of UTF-16 code units of a UTF-8 text (an invalid byte counts as one).
size_t utf16_length(std::string_view utf8);

// Creates or replaces the entry; its label is "{service} password for {account}".
Status keychain_set(std::string_view service, std::string_view account, std::string_view password);
Result<std::string> keychain_get(std::string_view service, std::string_view account);
// Deletes the entry; a missing entry is the "No matching entry" error.
Status keychain_delete(std::string_view service, std::string_view account);

}  // namespace quillery
