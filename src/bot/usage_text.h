// The texts the program prints on request.
#pragma once

#include <string_view>

namespace varnel {

// Fixed texts that TVarnel207::ProcessInfoOptions prints for -v and -h, adding the final newline
// itself. The usage text is not a printf format: the first %s is found and replaced by the
// executable's name, so a second one would be printed as it stands, and with none the replace
// would throw std::out_of_range. The defaults named for sport and wallet are set separately in
// CreateBotFromOptions, so a change to either has to be made in both places.
inline constexpr std::string_view kVersionText = "0.2.1";

// One %s: the file name of the running executable.
inline constexpr std::string_view kUsageText =
    "Usage: %s [[-b] | {-n} {-s} {-m} {-w} | [-h] | [-v]] [-c]\n"
    "-b value | --bot=value - ID of bot record stored in database.\n"
    "           If this key specified keys -n,-s,-m and -w will be ignored.\n"
    "-n value | --name=value - Bot's name.\n"
    "           Will be constracted from value of -s and -m keys if not specified.\n"
    "-s value | --sportID=value - Sport ID:\n"
    "           1 - soccer\n"
    "           2 - tennis\n"
    "           Default 1 (soccer)\n"
    "-m value | --market=value - Market type:\n"
    "           MATCH_ODDS\n"
    "           OVER_UNDER_05\n"
    "           OVER_UNDER_15\n"
    "           OVER_UNDER_25\n"
    "           OVER_UNDER_35\n"
    "           OVER_UNDER_45\n"
    "           OVER_UNDER_55\n"
    "           OVER_UNDER_65\n"
    "           OVER_UNDER_75\n"
    "           OVER_UNDER_85\n"
    "           No default. Reqired if -b is not specified\n"
    "-w value | --wallet=value - Wallet:\n"
    "           1 - UK\n"
    "           2 - AUSTRALIAN\n"
    "           Default 1 (UK)\n"
    "-c value | --config=value - path to config file\n"
    "           Default /etc/varnel/varnel.conf\n"
    "-t | --test - test mode. Do all as usual but does not place orders.\n"
    "-h | --help - show this text and exit\n"
    "-v | --version - show version and exit";

}  // namespace varnel
