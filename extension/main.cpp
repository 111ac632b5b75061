#include "extension/Logger.hpp"

int main() {
    kv::ext::extensionLog();
    return 0;
}
