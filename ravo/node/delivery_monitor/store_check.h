// The store queries of the delivery monitors: one request run page by page
// through the store client's `queryToAny`, each page handed to the caller as
// it comes. A store cuts its answers into pages of at most 100 entries and
// gives a cursor while more follow; reading only the first page would count
// every entry beyond it as missing from the store.
//
// A store cannot keep a check going or make it hold much: paging stops after
// `maxPages` pages, and at the first page whose cursor was already followed in
// this run (that page is still handed over); entries of a page beyond the
// `pageLimit` asked for are dropped.
//
// Runs on the node's loop; the caller keeps the client alive.
#pragma once

#include <cstdint>
#include <functional>

#include "dravent/futures.h"
#include "ravo/node/ports/store_ports.h"

namespace ravo {

struct StorePaging {
  uint64_t pageLimit = 100;
  int maxPages = 10;
};

using StorePageHandler = std::function<void(StoreQueryResponse& page)>;

// Ok once the last page was handed over, or the first failing page's error
// (the pages before it were handed over). Fails only by cancellation.
Future<Result<void, StoreError>> queryPages(Rc<RavoStoreClientPort> client,
                                            StoreQueryRequest request, StorePaging paging,
                                            StorePageHandler onPage);

}  // namespace ravo
