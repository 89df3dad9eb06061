#pragma once

// Machine folders of a test's own. What a test makes in the machine's
// folders (a namespace's /etc/netns entry and /run/netns handle, the
// services' sockets, the program's data) would stay on the machine when the
// test dies by SIGKILL, before any clean-up runs. Made instead on empty
// folders inside a mount namespace of the test's own, they vanish with the
// test's last process, however it ends, and the machine's folders are never
// written: not even to make a mount point.

#include <string>

namespace tolvan::test {

// Takes a mount namespace of the process's own whose mounts never reach the
// machine's. Call before any thread starts. False with `error` set when it
// cannot; without the right to (not root), true and nothing changes, and
// `taken` says which.
bool takeOwnMountNamespace(bool* taken, std::string* error);

// Mounts an empty folder of the process's own at `path` (absolute, no
// links), in the mount namespace takeOwnMountNamespace made. A missing
// folder's mount point is made inside its parent's own copy: an empty folder
// over the parent that shows the parent's entries, the machine's own, bound
// back in.
bool ownEmptyFolder(const std::string& path, std::string* error);

// What every test program does first as root: a mount namespace of its own
// with empty /etc/netns and /run/netns, so that the network namespaces it
// makes (and their resolver files) are its own. The programs it starts share
// them and keep them (the variable it sets tells a test program among them).
bool takeOwnNamespaceFolders(std::string* error);

}  // namespace tolvan::test
