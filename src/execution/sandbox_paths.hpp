// The places the sandbox treats specially, as one table that both the Seatbelt profile text and
// the bubblewrap launch are built from.
#pragma once

#include <array>
#include <string_view>

namespace execution {

enum class PathKind { subpath, literal };

struct HomeLocation {
  PathKind kind;
  std::string_view suffix;  // after the home directory
};

// Readable although they lie in the user's home.
inline constexpr std::array<std::string_view, 6> kHomeToolSuffixes = {
    "/.cargo/bin", "/.rustup/toolchains", "/.nvm/versions", "/.bun/bin", "/.pyenv/versions", "/.local/share",
};

// Never readable nor writable, wherever the roots reach.
inline constexpr std::array<HomeLocation, 17> kHomeCredentialLocations = {{
    {PathKind::subpath, "/.ssh"},
    {PathKind::subpath, "/.aws"},
    {PathKind::subpath, "/.gnupg"},
    {PathKind::subpath, "/.config/gh"},
    {PathKind::subpath, "/.config/gcloud"},
    {PathKind::subpath, "/Library/Keychains"},
    {PathKind::subpath, "/.docker"},
    {PathKind::subpath, "/.kube"},
    {PathKind::literal, "/.cargo/credentials"},
    {PathKind::literal, "/.cargo/credentials.toml"},
    {PathKind::literal, "/.cargo/config"},
    {PathKind::literal, "/.cargo/config.toml"},
    {PathKind::literal, "/.npmrc"},
    {PathKind::literal, "/.pypirc"},
    {PathKind::literal, "/.netrc"},
    {PathKind::literal, "/.git-credentials"},
    {PathKind::literal, "/.gitconfig"},
}};

// What Linux keeps inside the readable ~/.local/share that is as secret as a credential: the
// keychains of gnome-keyring and KWallet, and the Trash. Masked like the credential folders.
inline constexpr std::array<std::string_view, 3> kLinuxDataHomeSecrets = {
    "/.local/share/keyrings", "/.local/share/kwalletd", "/.local/share/Trash",
};

// The session and system buses (and the keyring's sockets with them): hidden whatever the roots,
// the whole file system as a root included. The system bus carries the active user's rights to
// stop the machine, change the network and install packages.
inline constexpr std::array<std::string_view, 2> kBusFolders = {"/run/user", "/run/dbus"};

}  // namespace execution
