// The engine is built without exceptions, so the Boost headers it includes
// (Boost.JSON) leave their throws to these two functions: a throw there is a
// broken invariant, and it ends the program with a message, as a failed
// assert does. Every parse in the engine uses the forms that report errors
// as values, so none is reached in play.
#include <boost/throw_exception.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

#if defined(BOOST_NO_EXCEPTIONS)
namespace boost {

void throw_exception(const std::exception& e) {
  std::fprintf(stderr, "salvo engine: %s\n", e.what());
  std::abort();
}

void throw_exception(const std::exception& e, const boost::source_location& loc) {
  std::fprintf(stderr, "salvo engine: %s (%s:%u in %s)\n", e.what(), loc.file_name(),
               static_cast<unsigned>(loc.line()), loc.function_name());
  std::abort();
}

}  // namespace boost
#endif
