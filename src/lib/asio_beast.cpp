// The compiled part of Boost.Asio and Boost.Beast, once for the whole
// program. Every other unit is compiled with BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION (src/lib/CMakeLists.txt), so it sees
// only declarations of the libraries' non-template functions and the
// optimiser does not work through the reactor, the scheduler and the HTTP
// parser again in each of them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
