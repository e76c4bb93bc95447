// Boost.JSON compiled into the fuzz targets, so that its parser and value
// building are instrumented along with our code.
#include <boost/json/src.hpp>
