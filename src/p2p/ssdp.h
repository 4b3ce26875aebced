#pragma once
// Finds the Internet gateway devices of the local network with an SSDP search
// (UPnP Device Architecture 1.1, section 1.3.2) on a socket of our own, so
// that a network without multicast or without a route costs no more than
// an empty answer: nothing is written anywhere.
#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.h"

namespace lk::p2p {

// The description addresses ("http://...") that answered within `wait`, in the
// order of their answers, without repeats; at most `max`.
std::vector<std::string> ssdpFindGateways(Duration wait, std::size_t max = 4);

// The LOCATION header of one SSDP answer, when it is a successful HTTP answer
// with an http address; "" otherwise.
std::string ssdpLocation(const std::string& answer);

}  // namespace lk::p2p
