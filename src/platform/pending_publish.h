// The steps that give a pending file its name, apart from the calls that
// take them, so that a test can play a volume that refuses any of them.
#pragma once

#include <functional>

namespace platform {

// Publishes a pending file whose deletion on close (Windows' delete
// disposition) is deletion_set: lifted just before rename, set again when
// rename fails. One moment remains: a TerminateProcess (End task, taskkill
// /F) between the lift and the rename leaves the complete file under its
// temporary name, to delete by hand. A volume that refused the disposition when the file was made has
// none to lift, and the rename goes ahead. set_deletion(on) and rename()
// return 0 or the system's reason; so does this.
int publish_pending(bool deletion_set, const std::function<int(bool on)>& set_deletion,
                    const std::function<int()>& rename);

}  // namespace platform
