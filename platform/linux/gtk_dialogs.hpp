#pragma once
// File dialogs (GtkFileChooserNative, so a portal serves them where the
// desktop has one) and the information box. Neither blocks the loop: each
// dialog answers through its callback on the UI thread.
#include <memory>

#include "platform/desktop.hpp"

namespace zelto::platform::linux_desktop {

// `ui` carries message_box calls from other threads to the UI thread.
std::shared_ptr<Dialogs> make_gtk_dialogs(std::shared_ptr<UiLoop> ui);

}  // namespace zelto::platform::linux_desktop
