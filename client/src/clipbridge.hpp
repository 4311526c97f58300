// The clipboard image bridge: pastes images from the desktop's clipboard into the
// running VMs.
//
// Not built yet: clip_watch is the watcher's entry point, which the setup hook
// runs on its own thread "clipbridge"; until the bridge exists it returns at once.
#pragma once

namespace velto {

struct App;

// The clipboard watcher; runs on the dedicated thread until the process ends.
void clip_watch(App& app);

}  // namespace velto
