// zel-alpaca started by Windows rather than from a console: by the service
// manager (`--service`, the installed service) or at logon (`--logon`, the
// per-user install's Run entry). Either way the options come from the
// registry the installer wrote and the output goes to a log file.
#pragma once

#include <string>
#include <vector>

namespace zelalpaca {

// With --service or --logon as the only argument this process does not serve
// itself: it starts the server as a child process with the registry's
// options and its output sent to the log file, stops it when the service
// manager asks, and ends the process when it ends. --stop-service stops the
// service and --stop-logon the server started at this session's logon, each
// waiting until its host has ended (the uninstaller runs them). Otherwise it returns (a
// server started by the host also takes its stop request from here).
void TakeWindowsLaunch(const std::vector<std::string>& args);

// The server listens and stops on SIGTERM: a stop asked for by the service
// is passed on from now on.
void WindowsServing();

}  // namespace zelalpaca
