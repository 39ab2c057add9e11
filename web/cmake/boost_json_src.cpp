// Boost.JSON's definitions for the browser build, compiled once (see
// BoostConfig.cmake beside this file).
#include <boost/json/src.hpp>
