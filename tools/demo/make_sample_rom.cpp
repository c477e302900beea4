// Writes the demo's sample firmware: sample.rom, a ROM container of 245 blocks scrambled with
// the default key, and sample.bin, the same 245 x 4096 bytes in plain form as a device keeps
// them (fourth byte of each word 0), to compare with what the simulated device received.
// The content is made up here and is the same on every run.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_rom OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string key = "R7M!_Q452908W6P_J5V";
    constexpr std::size_t kBlocks = 245, kBlockBytes = 4096;

    // Word 0 and 1: a jump to 0x200; every other word shows its block and its place in it, so
    // a hex dump of the device's memory tells at once which block landed where.
    std::vector<uint8_t> image(kBlocks * kBlockBytes, 0);
    for (std::size_t i = 0; i < image.size(); i += 4) {
        const std::size_t block = i / kBlockBytes, word = (i % kBlockBytes) / 4;
        image[i] = static_cast<uint8_t>(word);
        image[i + 1] = static_cast<uint8_t>(word >> 8);
        image[i + 2] = static_cast<uint8_t>(block);
    }
    const uint8_t jump[8] = {0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (std::size_t i = 0; i < sizeof jump; ++i) image[i] = jump[i];

    // File byte i = image byte i XOR key[i mod K] XOR 0xAA XOR (i mod 256).
    std::vector<uint8_t> rom(image.size());
    for (std::size_t i = 0; i < image.size(); ++i)
        rom[i] = static_cast<uint8_t>(image[i] ^ static_cast<uint8_t>(key[i % key.size()]) ^ 0xAA ^
                                      (i & 0xFF));

    if (!writeFile(dir + "/sample.rom", rom) || !writeFile(dir + "/sample.bin", image)) {
        std::fprintf(stderr, "make_sample_rom: cannot write to %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
