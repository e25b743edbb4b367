// RAM volumes "tmp" and "flash0" of the file-system kit on its host port, and files put on them
// with the kit's calls alone.
#pragma once

#include <string>
#include <vector>

namespace kesh_test {

void make_ram_volumes();
void put(const std::string& path, const std::vector<unsigned char>& data);
std::vector<unsigned char> get(const std::string& path);

}  // namespace kesh_test
