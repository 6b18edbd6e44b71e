// Boost.URL compiled from its sources: the cross-build has no compiled Boost.
#include <boost/url/src.hpp>
