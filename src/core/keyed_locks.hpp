// One lock per key (an account id), made on first use and kept for the life of the
// process: an account has one small entry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quillery {

template <class Mutex>
class KeyedLocks {
public:
    // The key's lock; the reference stays valid for the life of this map.
    Mutex& operator[](std::string_view key) {
        std::lock_guard hold(guard_);
        auto it = locks_.find(key);
        if (it == locks_.end()) it = locks_.emplace(std::string(key), std::make_unique<Mutex>()).first;
        return *it->second;
    }

private:
    std::mutex guard_;
    std::map<std::string, std::unique_ptr<Mutex>, std::less<>> locks_;
};

}  // namespace quillery
