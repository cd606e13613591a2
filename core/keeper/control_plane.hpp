#pragma once

// The control-plane address the worker is sent to, kept in control-plane.json in the data folder so that
// the window, a browser on the headless panel and `ctl` all see one address.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zelm::keeper {

// The network's own control plane, used while no other address is stored.
inline constexpr std::string_view default_control_plane_url = "https://control.zelm.network";

// A bad address (owner-facing sentence), or a control-plane.json that cannot be read or written.
enum class ControlPlaneFailure { invalid_address, read_failed, write_failed };
// Every kind is sent as "CONTROL_PLANE_INVALID".
[[nodiscard]] std::string_view code_of(ControlPlaneFailure failure);
using ControlPlaneError = error::Error<ControlPlaneFailure>;

// White space at both ends and every trailing "/" removed; nothing left means the default. What remains
// must be an http or https address with a host (and, if any, a port from 1 to 65535), no user name or
// password, no spaces or control characters.
[[nodiscard]] std::expected<std::string, ControlPlaneError> normalise_control_plane_url(
    std::string_view text);

// The stored address, or the default when none is stored.
[[nodiscard]] std::expected<std::string, ControlPlaneError> load_control_plane_url(
    const std::filesystem::path& folder);
// Normalises, then replaces control-plane.json whole (owner-only); answers the address stored.
[[nodiscard]] std::expected<std::string, ControlPlaneError> save_control_plane_url(
    const std::filesystem::path& folder, std::string_view text);

}  // namespace zelm::keeper
