/*
 * Saves, reads and deletes passwords in the Secret Service through libsecret's blocking calls.
 * Each public call first checks the entry against the size limits and the string rules, then
 * builds the attribute table for service and account, calls libsecret with the one shared schema,
 * and maps any GError to the store messages the header lists. A failed limit check returns before
 * anything is sent over the bus.
 */
#include "accounts/keychain.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>

#include <unicode/utf8.h>

#include "core/text.hpp"

namespace quillery {

namespace {

// The schema is built once, on first use, and C++ guarantees that this static is initialised only
// once even when several threads call at the same time.
const SecretSchema* password_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.fernwick.quillery.Password";
        s.flags = SECRET_SCHEMA_NONE;  // lookups match this schema's items only
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // An entry with a null name ends libsecret's attribute list.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Deleters that let unique_ptr release GLib and libsecret objects on every return path.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct TableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

const char kNotFound[] = "No matching entry found in secure storage";

std::string too_long(std::string_view attribute, size_t limit) {
    return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

// Errors that mean the Secret Service could not be reached at all: no session bus,
// nobody owning the service name, a connection that broke or timed out.
bool unreachable(const GError* e) {
    // Any error in the GIO domain is treated as not reaching the service at all.
    if (e->domain == G_IO_ERROR) return true;
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_BAD_ADDRESS:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
        default: return false;
    }
}

// Takes ownership of the GError and frees it on return. Callers hand it over and must not free it
// themselves.
Error from_gerror(GError* raw) {
    std::unique_ptr<GError, ErrorFree> e(raw);
    // "GDBus.Error:org.freedesktop...: text" -> "text"
    g_dbus_error_strip_remote_error(e.get());
    // A GError with no message text still yields a readable error.
    std::string message = e->message ? e->message : "unknown error";
    if (unreachable(e.get())) return Error::msg(fmt::format("Couldn't access platform secure storage: {}", message));
    return Error::msg(fmt::format("Platform secure storage failure: {}", message));
}

// The attribute values travel as D-Bus strings: no NUL, valid UTF-8. The limits are
// checked before anything is sent.
Status check_entry(std::string_view service, std::string_view account) {
    // The target limit counts the account, one separator byte and the service. For example, a
    // 20-byte account with "Quillery" gives 20 + 1 + 8 = 29 bytes.
    if (account.size() > kKeychainMaxUser) return fail(too_long("user", kKeychainMaxUser));
    if (account.size() + 1 + service.size() > kKeychainMaxTarget) return fail(too_long("target", kKeychainMaxTarget));
    auto usable = [](std::string_view s) { return s.find('\0') == std::string_view::npos && valid_utf8(s); };
    if (!usable(account) || !usable(service))
        return fail("Platform secure storage failure: the account name contains a NUL character or is not valid UTF-8");
    return {};
}

// The hash table holds pointers into service and account rather than copies. The struct is kept on
// the heap behind a unique_ptr so those buffers never move while the table is in use.
struct Attributes {
    std::string service;
    std::string account;
    std::unique_ptr<GHashTable, TableFree> table;
};

std::unique_ptr<Attributes> attributes(std::string_view service, std::string_view account) {
    auto a = std::make_unique<Attributes>();
    a->service = std::string(service);
    a->account = std::string(account);
    // The table is created without destroy functions, so unref frees neither the literal keys nor
    // the string buffers.
    a->table.reset(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(a->table.get(), const_cast<char*>("service"), a->service.data());
    g_hash_table_insert(a->table.get(), const_cast<char*>("account"), a->account.data());
    return a;
}

}  // namespace

// Counts the password as the Windows limit does: "é" (2 bytes) counts as 1 unit and a 4-byte emoji
// counts as 2 units.
size_t utf16_length(std::string_view utf8) {
    size_t units = 0;
    int32_t i = 0, n = static_cast<int32_t>(utf8.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(utf8.data(), i, n, c);
        units += c > 0xFFFF ? 2 : 1;  // an invalid sequence counts as one U+FFFD
    }
    return units;
}

Status keychain_set(std::string_view service, std::string_view account, std::string_view password) {
    if (auto st = check_entry(service, account); !st) return st;
    // The error states the limit in bytes, 1280 × 2 = 2560, while the check itself counts code
    // units.
    if (utf16_length(password) > kKeychainMaxPasswordUtf16)
        return fail(too_long("password encoded as UTF-16", kKeychainMaxPasswordUtf16 * 2));
    auto attrs = attributes(service, account);
    std::string label = fmt::format("{} password for {}", service, account);
    // The value is built from the pointer and an explicit length, so the exact bytes are stored
    // even if they contain a NUL.
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    GError* error = nullptr;
    gboolean ok = secret_password_storev_binary_sync(password_schema(), attrs->table.get(), SECRET_COLLECTION_DEFAULT,
                                                     label.c_str(), value.get(), nullptr, &error);
    // The error is checked before ok because a set GError carries the better message. from_gerror
    // also frees it.
    if (error) return fail(from_gerror(error));
    if (!ok) return fail("Platform secure storage failure: the password was not stored");
    return {};
}

Result<std::string> keychain_get(std::string_view service, std::string_view account) {
    if (auto st = check_entry(service, account); !st) return std::unexpected(st.error());
    auto attrs = attributes(service, account);
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_password_lookupv_binary_sync(password_schema(), attrs->table.get(), nullptr, &error));
    if (error) return fail(from_gerror(error));
    // No error and no value means that no item matched the schema and the attributes.
    if (!value) return fail(kNotFound);
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // A null data pointer becomes an empty password instead of a null read.
    std::string password(data ? data : "", data ? length : 0);
    if (!valid_utf8(password)) return fail("Platform secure storage failure: the saved password is not valid UTF-8");
    return password;
}

Status keychain_delete(std::string_view service, std::string_view account) {
    if (auto st = check_entry(service, account); !st) return st;
    auto attrs = attributes(service, account);
    GError* error = nullptr;
    // clearv returns false without an error when nothing matched, and that case is reported as the
    // not-found message.
    gboolean removed = secret_password_clearv_sync(password_schema(), attrs->table.get(), nullptr, &error);
    if (error) return fail(from_gerror(error));
    if (!removed) return fail(kNotFound);
    return {};
}

}  // namespace quillery
