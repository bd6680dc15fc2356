/*
 * Builds the User-Agent text from a hash of the key and the current UTC hour, so the value holds
 * within one hour and changes with the next.
 */
#include "user_agent.hpp"

#include <openssl/evp.h>

#include <array>
#include <ctime>

namespace korvel::engine {

std::string build_user_agent(std::string_view key, std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char hour[32];
    // strftime's length leaves out the closing null, so only the ten digits enter the hash.
    const std::size_t hour_len = std::strftime(hour, sizeof hour, "%Y%m%d%H", &utc);

    std::string input(key);
    input.append(hour, hour_len);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);

    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string ua = "Downloader/(";
    for (unsigned int i = 0; i < digest_len; ++i) {
        // The high half of each byte comes first: 0xAF gives "AF".
        ua += kHex[digest[i] >> 4];
        ua += kHex[digest[i] & 0x0F];
    }
    ua += ')';
    return ua;
}

std::string build_user_agent(const Settings& settings) {
    return build_user_agent(settings.user_agent_key, std::chrono::system_clock::now());
}

}  // namespace korvel::engine
