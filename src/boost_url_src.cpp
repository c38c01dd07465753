// Boost.URL compiled once for the whole program, apart from the larger libraries.
#include <boost/url/src.hpp>
