#pragma once
// Native modal message dialogs (GTK on Linux). Called on the main thread only.

#include <string>

namespace platform {

enum class DialogLevel { Info, Warning, Error };

// A message with one OK button; returns when it is dismissed.
void show_message(const std::string& title, const std::string& message, DialogLevel level);

// A question with Yes and No; true only for Yes.
bool ask_yes_no(const std::string& title, const std::string& question, DialogLevel level);

}  // namespace platform
