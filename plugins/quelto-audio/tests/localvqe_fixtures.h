// The folder of the LocalVQE model fixtures, passed in by the build.
#pragma once

#include <string>

inline const std::string fixtures = LOCALVQE_FIXTURES;
