#pragma once
// Connections of programs that have nothing to do with the service, held open in pairs on a
// listener of their own, so that the kernel's socket tables list two rows for each: what the
// tables of a busy machine hold, and what a service without socket diagnostics reads through to
// tell its peers apart. Each holder is a child process (root only) with as many pairs as its
// descriptor limit allows; they all end with the object.

#include <cstddef>
#include <memory>
#include <vector>

#include "desktop/http/tests/support/foreign_child.h"

namespace qel::desktop::testing {

class TableRows {
 public:
  // At least `rows` rows, once filled.
  explicit TableRows(std::size_t rows);
  // Tells the holders to end before they are waited for.
  ~TableRows();
  TableRows(const TableRows&) = delete;
  TableRows& operator=(const TableRows&) = delete;

  // Waits until every holder has its pairs; false when one could not open them.
  bool wait_filled();

 private:
  std::vector<std::unique_ptr<StoppableForeignChild>> holders_;
};

// The rows of the kernel's TCP tables in this network namespace, headers left out.
std::size_t tcp_table_rows();

}  // namespace qel::desktop::testing
