// Boost.JSON's implementation, for systems without the compiled library.
#include <boost/json/src.hpp>
