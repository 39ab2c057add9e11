// Logs a failed network operation once, leaving out the codes that are an
// ordinary end of a connection (closed by the peer, cancelled, timed out).
#pragma once

#include <boost/system/error_code.hpp>

namespace salvo::server {

void fail(boost::system::error_code ec, const char* what);

}  // namespace salvo::server
