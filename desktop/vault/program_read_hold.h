#pragma once
// A run's read of its program can be held in test builds (QEL_APP_TEST_HOOKS), as a stalled
// file system would hold it: QEL_TEST_HOLD_PROGRAM_READ names a FIFO, and the read starts once
// a writer has opened it and closed it again. In other builds this returns at once.

namespace qel::desktop::vault {

void hold_program_read_for_tests();

}  // namespace qel::desktop::vault
