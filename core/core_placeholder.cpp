// Keeps the core library non-empty while its areas are being added.
namespace kel_core_build {
int placeholder = 0;
}
