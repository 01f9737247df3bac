#include "environment/process_once.h"

#include <mutex>
#include <set>
#include <string>

extern "C" int plugin_first_in_process(const char *key)
{
    static std::mutex mutex;
    static std::set<std::string> seen;
    try {
        const std::lock_guard<std::mutex> lock(mutex);
        return seen.insert(key != nullptr ? key : "").second ? 1 : 0;
    } catch (...) {
        return 1; // without memory to remember, telling again is the lesser harm
    }
}
