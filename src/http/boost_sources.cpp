// Beast is compiled once, here, instead of in every file that uses it (Asio: src/async).
#include <boost/beast/src.hpp>
