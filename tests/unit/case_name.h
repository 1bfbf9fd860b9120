// The test name of a TEST_P row that carries a readable `name`: gtest allows only letters,
// digits and '_' in a name, so every other byte becomes '_'.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != 0; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}
