// Boost.URL compiled into the fuzz build from its sources (with its assertions on).
#include <boost/url/src.hpp>
