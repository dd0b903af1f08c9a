#pragma once
// Sessions through the desktop portal (org.freedesktop.portal.RemoteDesktop
// with a virtual ScreenCast source), for where the compositor's own
// interfaces are missing or refuse: the user answers the consent dialog
// once, and the restore token kept in the configuration folder (0600) opens
// the next sessions without asking.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gnome/mutter_session.h"
#include "rt/error.h"

namespace platform::gnome {

bool portal_present();

rt::Result<std::unique_ptr<RemoteSession>> open_portal_session(const std::vector<StreamRequest>& streams);

// The compositor's interfaces where they answer, else the portal; why the
// portal was used goes to the backend's log.
rt::Result<std::unique_ptr<RemoteSession>> open_remote_session(const std::vector<StreamRequest>& streams);

// Where the restore token is kept: quillmar/portal-restore-token in the
// configuration folder.
std::optional<std::filesystem::path> restore_token_path();

}  // namespace platform::gnome
