// The compiled part of Boost.Asio's TLS support, which only the fixture
// server uses: with BOOST_ASIO_SEPARATE_COMPILATION (every unit of the
// project has it) its functions are declared in the headers and defined
// here, once. The rest of Asio and Beast is in src/lib/asio_beast.cpp.
#include <boost/asio/ssl/impl/src.hpp>
