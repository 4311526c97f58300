// Windows of outside pages for the GTK shell (OutsidePage, shell.hpp).
//
// Each window holds a web view with a web context of its own (ephemeral: nothing
// the page stores outlives the window) and the web view's own content manager, so
// the page there has no message handler, no injected script and no app scheme: it
// cannot reach a command. Every navigation the page starts, server redirects and
// requests for new windows included, is put to the navigation handler before it is
// allowed; a request for a new window that is allowed loads in the same view. A page
// that closes itself (window.close()) closes its window, as its close button does.
//
// Test builds trust VELTO_TEST_CA_FILE as the HTTP client does: after a load fails
// for the certificate, a certificate that chains to that file and names the host
// is allowed for the host and the load tried again.
//
// Main thread only, like all of GTK.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace velto::platform {

class OutsideWindows {
 public:
  // `label_key` is the object-data key under which the shell finds a window's label.
  OutsideWindows(GtkApplication* app, const char* label_key) : app_(app), label_key_(label_key) {}
  ~OutsideWindows();
  OutsideWindows(const OutsideWindows&) = delete;
  OutsideWindows& operator=(const OutsideWindows&) = delete;

  // Opens the page; a window with the same label is closed first. `parent` may be null.
  Status open(const OutsidePage& page, GtkWindow* parent, OutsidePageHandlers handlers);
  // Closes the window with this label, when there is one.
  void close(std::string_view label);

  struct Entry;
  // Forgets a window that is being destroyed.
  void forget(const Entry* entry);

 private:
  GtkApplication* app_;
  const char* label_key_;
  std::map<std::string, Entry*, std::less<>> open_;
};

}  // namespace velto::platform
