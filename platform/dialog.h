#pragma once
// Native modal message dialogs (GTK on Linux), and the start of GTK that they
// and the application's window share. Called on the main thread only.

#include <string>

namespace platform {

enum class DialogLevel { Info, Warning, Error };

// Starts GTK on this thread (again is harmless); false without a display. The
// other threads keep reading and writing numbers in the C locale. The fake
// has no toolkit: false.
bool start_gtk();

// A message with one OK button; returns when it is dismissed.
void show_message(const std::string& title, const std::string& message, DialogLevel level);

// A question with Yes and No; true only for Yes.
bool ask_yes_no(const std::string& title, const std::string& question, DialogLevel level);

}  // namespace platform
