// The path of the configuration file: set once from -c/--config before the bot exists, read when
// the bot is created and again at login. Main thread only.
#pragma once

#include <string>

namespace varnel {

inline std::string ConfigFileName = "/etc/varnel/varnel.conf";

}  // namespace varnel
