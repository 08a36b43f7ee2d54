// The loopback HTTPS host, certificate authority and minisign keys of the update tests.
#include "../../tests/updates/update_server.cpp"
