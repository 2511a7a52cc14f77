// Asks once for the person's confirmation and prints the answer (1 or 0).
#include <cstdio>

#include "vorlix/user_presence/user_presence.h"

int main() {
  std::printf("%d\n", vorlix_verify_user_presence("确认在 Vorlix 中使用此账号的 Passkey"));
  return 0;
}
