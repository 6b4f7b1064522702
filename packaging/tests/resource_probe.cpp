// Does nothing: a Windows program that carries the application's resources for pe_check.
int main() {
    return 0;
}
