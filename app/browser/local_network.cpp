/*
 * Checks the destination against the given addresses and prefixes first, and asks the kernel about
 * its forms only when neither matches.
 */
#include "app/browser/local_network.h"

#include "app/browser/kernel_route.h"

namespace qel::app::browser {

Reach reach(const boost::asio::ip::address& destination, std::uint16_t port,
            const OwnAddresses& own) {
  if (among_own(destination, own.addresses) || within_prefixes(destination, own.prefixes))
    return Reach::local_network;
  for (const auto& form : reached_forms(destination)) {
    const auto route = kernel_route(form, port);
    // One unanswered form ends the search: public_web needs every form to be elsewhere.
    if (!route) return Reach::unknown;
    if (*route != KernelRoute::elsewhere) return Reach::local_network;
  }
  return Reach::public_web;
}

}  // namespace qel::app::browser
