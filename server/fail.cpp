/*
 * Checks an error code against a fixed list of Asio and Beast endings and logs what is left at
 * debug level; nothing is returned or closed here.
 */
#include "server/fail.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <spdlog/spdlog.h>

namespace salvo::server {

void fail(boost::system::error_code ec, const char* what) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  if (ec == net::error::operation_aborted || ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe || ec == beast::websocket::error::closed || ec == beast::error::timeout ||
      ec == beast::http::error::end_of_stream)
    return;
  // Success is not in the list and would be logged too.
  spdlog::debug("{}: {}", what, ec.message());
}

}  // namespace salvo::server
