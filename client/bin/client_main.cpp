// velto-client: the desktop client.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("velto-client %s\n", VELTO_CLIENT_VERSION);
  return 0;
}
