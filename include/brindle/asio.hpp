#pragma once
// brindle runs on Boost.Asio. `asio::` names it in the library, the program,
// the tests and any caller, so they and Boost.Beast share one io_context.
namespace boost::asio {}
namespace asio = boost::asio;
