/*
 * Hands the bot factory to ApplicationMain, whose result becomes the exit status.
 */
#include "bot/lay_bot_factory.h"
#include "bot/varnel207.h"

int main(int argc, char** argv) {
  return varnel::ApplicationMain(argc, argv, varnel::CreateBotLay207);
}
