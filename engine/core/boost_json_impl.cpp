// Boost.JSON's definitions, compiled once here where the system has no
// Boost.JSON library (the browser build); natively the library is linked.
#include <boost/json/src.hpp>
