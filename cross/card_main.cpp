// The card's main: the application's, as the C runtime calls it on the card.
int quarn_app_main();

int main() { return quarn_app_main(); }
