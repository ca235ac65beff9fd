/*
 * Starts the running program again for one host after another, reading each child's output through
 * a pipe until it ends. Lines pass straight to stdout, and those that look like figures are also
 * stored by label and host. After the last child come a table of labels against hosts and a
 * verdict per host, taken from the exit codes alone.
 */
#include "tests/vm/host_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace vmtest {

int RunEveryHost(const char* self) {
    const char* env = std::getenv("ZEL_VM_HOSTS");
    std::vector<std::string> hosts;
    {
        std::string list = env != nullptr && *env != '\0' ? env : "uhid usb usb-out";
        size_t at = 0;
        while (at < list.size()) {
            // With no further space, find gives npos and min cuts it to the list's length; doubled
            // spaces give empty pieces, which are skipped.
            const size_t end = std::min(list.find(' ', at), list.size());
            if (end > at) hosts.push_back(list.substr(at, end - at));
            at = end + 1;
        }
    }
    std::vector<std::string> keys;  // in the order first printed
    std::map<std::string, std::map<std::string, std::string>> figures;
    std::vector<std::pair<std::string, int>> results;
    for (const std::string& host : hosts) {
        std::printf("\n######## kernel scenario on the %s host\n", host.c_str());
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return 1;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            // The --host argument keeps the child from landing in this function again, as main
            // comes here only without arguments.
            execl("/proc/self/exe", self, "--host", host.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // While the parent holds a write end, the read loop below would never see end of file.
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[1024];
        while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
            std::fputs(line, stdout);
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            std::string key, value;
            if (text.compare(0, 6, "RATIO ") == 0 && text.find('=') != std::string::npos) {
                // Cut at the first '=', so "RATIO wait = 1.003x" gives the value "1.003x" and a
                // later "<=" stays in the value.
                key = text.substr(0, text.find('='));
                value = text.substr(text.find('=') + 1);
            } else if (text.find(" median ") != std::string::npos) {
                // Searching from " median " on skips digits in the label, such as the 30 in "wheel
                // + 30 others".
                const size_t number = text.find_first_of("0123456789", text.find(" median "));
                key = text.substr(0, number);
                value = text.substr(number);
            }
            if (key.empty()) continue;
            while (!key.empty() && key.back() == ' ') key.pop_back();
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Must come before the assignment below, which creates the entry.
            if (figures.count(key) == 0) keys.push_back(key);
            figures[key][host] = value;
        }
        if (in != nullptr) fclose(in);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by signal 9 counts as 137, so it fails too.
        results.emplace_back(host, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    std::printf("\n######## side by side\n%-54s", "");
    for (const std::string& host : hosts) std::printf(" %12s", host.c_str());
    std::printf("\n");
    for (const std::string& key : keys) {
        std::printf("%-54s", key.c_str());
        for (const std::string& host : hosts) {
            const auto found = figures[key].find(host);
            // Some figures are printed on one host only; the others get a dash.
            std::printf(" %12s", found == figures[key].end() ? "-" : found->second.c_str());
        }
        std::printf("\n");
    }
    int failed = 0;
    std::printf("\nkernel scenario per host:");
    for (const auto& result : results) {
        std::printf(" %s %s", result.first.c_str(), result.second == 0 ? "passed" : "FAILED");
        if (result.second != 0) ++failed;
    }
    std::printf("\n");
    return failed == 0 ? 0 : 1;
}

}  // namespace vmtest
}  // namespace zel
