// The Seatbelt profile text for one command: writes only in the temporary folders, a few devices
// and the roots; no reads in the homes and external volumes but the roots and the tool folders;
// the credential stores closed; inbound connections on loopback only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace execution {

// `home` as the platform reports it; none leaves out the tool and credential lines.
std::string generate_seatbelt_profile(const std::vector<std::string>& roots, const std::optional<std::string>& home);
// The same with the platform's home directory.
std::string generate_seatbelt_profile(const std::vector<std::string>& roots);

}  // namespace execution
