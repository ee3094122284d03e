#pragma once
// The web client's files can be held back in test builds (QEL_APP_TEST_HOOKS), as a slow disk
// or a busy machine holds a page that is loading: QEL_TEST_HOLD_STATIC_FILES names a FIFO, and
// no file is served until a writer has opened it and closed it again; every file after that is
// served at once. In other builds this returns at once.

namespace qel::desktop {

void hold_static_files_for_tests();

}  // namespace qel::desktop
