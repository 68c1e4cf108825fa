// The SKF names of lib/exports.list, which the package and the symbol test
// read, are exactly the functions of the prototype list, in the same order.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "zr_skf_functions.h"

namespace {

std::vector<std::string> ListedSkfNames()
{
    std::vector<std::string> names;
    std::ifstream in(ZR_EXPORTS_LIST);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SKF_", 0) == 0)
            names.push_back(line);
    return names;
}

}  // namespace

TEST(SkfPrototypes, ExportsListNamesEveryPrototypeInOrder)
{
#define ZR_SKF_NAME(name) "SKF_" #name,
    const std::vector<std::string> prototypes = {ZR_SKF_EXPORTS(ZR_SKF_NAME)};
#undef ZR_SKF_NAME
    EXPECT_EQ(ListedSkfNames(), prototypes);
}
