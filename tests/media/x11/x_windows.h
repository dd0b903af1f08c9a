#pragma once
// Application windows on the test's X server, made with Xlib (kept out of the
// tests' own files, whose headers Xlib's macros would break).

#include <memory>

namespace mediatest {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// An application's window in one colour (#00ff00), for the window manager to
// place and maximise.
class GreenWindow {
 public:
  GreenWindow();
  ~GreenWindow();
  GreenWindow(const GreenWindow&) = delete;
  GreenWindow& operator=(const GreenWindow&) = delete;

  // Whether the window manager has framed it.
  bool managed();
  void move_to(int x, int y);
  // Asks the window manager, as an application does (_NET_WM_STATE).
  void maximise();
  // The window with its frame, in root coordinates.
  Rect frame();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An arrow over the desktop and an I-beam over a text window, as a text
// editor shows. The connection that made the cursors stays open while the
// object lives: the server gives their pictures only while their owner is
// connected.
class TextWindowCursors {
 public:
  TextWindowCursors(int x, int y, unsigned w, unsigned h);
  ~TextWindowCursors();
  TextWindowCursors(const TextWindowCursors&) = delete;
  TextWindowCursors& operator=(const TextWindowCursors&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mediatest
