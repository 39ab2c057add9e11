/*
 * Registers the user record's fields with the Describer under their own names.
 */
#include "services/user_data.h"

namespace salvo {

void UserData::Describe(Describer& d) {
  d.Field("gameState", gameState);
  d.Field("userId", userId);
  d.Field("username", username);
  d.Field("score", score);
}

}  // namespace salvo
